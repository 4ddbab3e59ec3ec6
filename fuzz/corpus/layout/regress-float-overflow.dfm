object Main: TMainForm
  Caption = 'It''s'#13#10'ok' + #$41
  Left = $7F
  Top = -12
  Scale = 17777777777777777777777777777777777777777777777777777777777777.5e3
  Color = $00FF00
  Font.Color = clWindowText
  Font.Style = [fsBold, fsItalic]
  Anchors = []
  Align = alClient
  Color = $00FF00
  Font.Color = clWindowText
  Font.Style = [fsBold, fsItalic]
  Anchors = []
  Align = alClient
  Data = {
    0A0B0C
    0D}
  Menu = Menu1
  OnShow = Fd
  object Panel: TRadioPanel
    First = LieeeeeeeeeeeeeeF
  Top = -1 Color = $00FF00
 
  Captio=  n'It''s'#13#10'ok' + #$41
  Left = $7F
  Top = -12
  Scale = 1.5e3
  Color = $00FF00
  Font.Color = clWindowT  Picture = TJTEGImage 'board.jpg'
  end
end
