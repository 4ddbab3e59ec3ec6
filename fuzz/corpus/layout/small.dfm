object Main: TMainForm
  Caption = 'It''s'#13#10'ok' + #$41
  Left = $7F
  Top = -12
  Scale = 1.5e3
  Color = $00FF00
  Font.Color = clWindowText
  Font.Style = [fsBold, fsItalic]
  Anchors = []
  Align = alClient
  Data = {
    0A0B0C
    0D}
  Menu = Menu1
  OnShow = FormShow
  object Menu1: TMainMenu
    object File1: TMenuItem
      Caption = '&File'
      OnClick = Exit2Click
    end
  end
  object Panel: TRadioPanel
    First = Light
    Items.Strings = (
      'one' +
        'two'
      ''
      #9'tab')
    object Light: TBoardHighlight
      RadioPanel = Panel
      Visible = True
    end
  end
  object Image: TBoardImage
    Picture = TJPEGImage 'board.jpg'
  end
end
