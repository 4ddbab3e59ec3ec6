object MainForm: TMainForm
  Left = 203
  Top = 130
  Width = 831
  Height = 645
  Align = alClient
  Caption = 'Setup'
  Color = clWhite
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  Menu = MainMenu1
  OldCreateOrder = False
  Position = poScreenCenter
  WindowState = wsMaximized
  OnShow = FormShow
  PixelsPerInch = 96
  TextHeight = 13
  object BoardImage1: TBoardImage
    Left = 166
    Top = 130
    Width = 600
    Height = 414
    First = ClockHighlight
    Menu = MainMenu1
    AutoSize = False
    Picture = TJPEGImage 'board.jpg'
    Stretch = True
    object ClockHighlight: TBoardHighlight
      Left = 566
      Top = 218
      Width = 28
      Height = 20
      RadioPanel = ClockPanel
      Title = '&Baud Multiplier'
    end
    object TermHighlight: TBoardHighlight
      Left = 94
      Top = 147
      Width = 30
      Height = 173
      RadioPanel = TerminPanel
      Title = '&Port Termination'
    end
    object PortTestHighlight: TBoardHighlight
      Left = 8
      Top = 104
      Width = 52
      Height = 214
      HighlightType = htCalibration
      RadioPanel = PortTestPanel
      Title = 'Port &Test'
    end
  end
  object ClockPanel: TRadioPanel
    Left = 477
    Top = 326
    Width = 220
    Height = 59
    Lines.Strings = (
      'The crystal oscillator on the card permits selection of baud rates' +
        ' up to 115,200 with this jumper in the 1X position. 921,600 (8X U' +
        'ART clock) can be achieved by installing this jumper in the 4X po' +
        'sition.')
    BevelOuter = bvNone
    TabOrder = 0
    OnEnter = ClockPanelEnter
    object Label1: TLabel
      Left = 187
      Top = 16
      Width = 20
      Height = 26
      Caption = 'X8'#13#10'CLK'
    end
    object ClockJumper: TTwoJumper
      Left = 147
      Top = 19
      Width = 34
      Height = 18
      OnClick = ClockJumperClick
    end
    object ClockBox: TComboBox
      Left = 15
      Top = 20
      Width = 96
      Height = 21
      ItemHeight = 13
      TabOrder = 0
      OnChange = ClockBoxChange
      Items.Strings = (
        '1X'
        '8X')
    end
  end
  object TerminPanel: TRadioPanel
    Left = 45
    Top = 176
    Width = 204
    Height = 105
    Lines.Strings = (
      'A transmission line should be terminated at the receiving end in i' +
        'ts characteristic impedance.'
      ''
      'For RS-485 operation, installing jumpers at the locations under th' +
        'e OUTPUT label applies a 120 ohm load across the transmit/receive' +
        ' lines. In RS-485 operations where there are multiple terminals, ' +
        'only the RS-485 ports at each end of the network should have term' +
        'inating impedance as described above.'
      ''
      'For RS-422 operation (choose RS-422 above), installing jumpers at t' +
        'he locations under the INPUT label applies a similar load across' +
        ' the receive lines.')
    BevelOuter = bvNone
    TabOrder = 1
    object Label2: TLabel
      Left = 112
      Top = 70
      Width = 7
      Height = 13
      Caption = 'A'
    end
    object LDOutJumper: TTwoJumper
      Left = 127
      Top = 59
      Width = 18
      Height = 34
      Orientation = otRight
      OnClick = LDJumperClick
    end
    object LDInJumper: TTwoJumper
      Left = 143
      Top = 59
      Width = 18
      Height = 34
      Visible = False
      Orientation = otRight
      OnClick = LDJumperClick
    end
    object LDCheck: TCheckBox
      Left = 9
      Top = 64
      Width = 88
      Height = 21
      Caption = 'Terminate'
      TabOrder = 0
      OnClick = LDCheckClick
    end
    object LD485Radio: TRadioButton
      Left = 8
      Top = 8
      Width = 185
      Height = 21
      Caption = 'RS-485 (OCTA-485)'
      Checked = True
      TabOrder = 1
      TabStop = True
      OnClick = LDRadioClick
    end
    object LD422Radio: TRadioButton
      Left = 8
      Top = 24
      Width = 185
      Height = 21
      Caption = 'RS-422 (OCTA-422)'
      TabOrder = 2
      OnClick = LDRadioClick
    end
  end
  object PortTestPanel: TPortTestPanel
    Left = -150
    Top = 236
    Width = 300
    Height = 206
    Lines.Strings = (
      'Tests the ports of the cards in this computer with the plugs and' +
        ' cables on them: a loopback plug on each port, cables between pai' +
        'rs (COM-A to COM-B, COM-C to COM-D...), or Find wiring for unknow' +
        'n plugs and cables. All ports run at once at the standard rates u' +
        'p to what the clock jumper allows.'
      ''
      'A port that another program holds is left alone and named; every' +
        ' port tested is left with the settings it had. Serial Ports show' +
        's the full report of each port and a picture of the wiring found.')
    MemoHeight = 86
    BevelOuter = bvNone
    TabOrder = 2
  end
  object MainMenu1: TMainMenu
    object File1: TMenuItem
      Caption = '&File'
      object Exit2: TMenuItem
        Caption = '&Exit'
        OnClick = Exit2Click
      end
    end
    object Help1: TMenuItem
      Caption = '&Help'
      object Howtousethisprogram1: TMenuItem
        Caption = 'H&ow to use this program'
        OnClick = Howtousethisprogram1Click
      end
      object TechnicalSupport1: TMenuItem
        Caption = '&Technical Support'
        OnClick = TechnicalSupport1Click
      end
    end
  end
  object SetSup: TSetupSupporter
    CompanyName = 'Quorvex'
    CardNameA = 'OCTA-422(485)'
    CardNameB = 'OCTA-422(485)-LX'
    CallHow = 
      'Monday through Friday from 8:00 a.m. to 5:00 p.m. Central Time at' +
      ' (555) 014-2422'
    MultiPort = True
    ChangeButtons = True
    OnGetCardString = SetSupGetCardString
  end
end
